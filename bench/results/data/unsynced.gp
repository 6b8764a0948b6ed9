set terminal pngcairo size 1200,1080 font 'sans,10'
set output 'unsynced.png'
set multiplot layout 3,2 title 'Unsynced: file flag 0x1000, MDB\_NOSYNC, SQLite synchronous=OFF'
set logscale xy
set xlabel 'N (records)'
set ylabel 'ns per operation'
set key top left
set grid
set format x '10^{%L}'
set title 'insert'
plot 'data/unsynced-insert.dat' using 1:2:3:4 with yerrorlines title 'Databasefile', 'data/unsynced-insert.dat' using 1:5:6:7 with yerrorlines title 'RMCALL', 'data/unsynced-insert.dat' using 1:8:9:10 with yerrorlines title 'LMDB', 'data/unsynced-insert.dat' using 1:11:12:13 with yerrorlines title 'LMDB writemap', 'data/unsynced-insert.dat' using 1:14:15:16 with yerrorlines title 'SQLite'
set title 'lookup'
plot 'data/unsynced-lookup.dat' using 1:2:3:4 with yerrorlines title 'Databasefile', 'data/unsynced-lookup.dat' using 1:5:6:7 with yerrorlines title 'RMCALL', 'data/unsynced-lookup.dat' using 1:8:9:10 with yerrorlines title 'LMDB', 'data/unsynced-lookup.dat' using 1:11:12:13 with yerrorlines title 'LMDB writemap', 'data/unsynced-lookup.dat' using 1:14:15:16 with yerrorlines title 'SQLite'
set title 'walk'
plot 'data/unsynced-walk.dat' using 1:2:3:4 with yerrorlines title 'Databasefile', 'data/unsynced-walk.dat' using 1:5:6:7 with yerrorlines title 'RMCALL', 'data/unsynced-walk.dat' using 1:8:9:10 with yerrorlines title 'LMDB', 'data/unsynced-walk.dat' using 1:11:12:13 with yerrorlines title 'LMDB writemap', 'data/unsynced-walk.dat' using 1:14:15:16 with yerrorlines title 'SQLite'
set title 'runs'
plot 'data/unsynced-runs.dat' using 1:2:3:4 with yerrorlines title 'Databasefile', 'data/unsynced-runs.dat' using 1:5:6:7 with yerrorlines title 'RMCALL', 'data/unsynced-runs.dat' using 1:8:9:10 with yerrorlines title 'LMDB', 'data/unsynced-runs.dat' using 1:11:12:13 with yerrorlines title 'LMDB writemap', 'data/unsynced-runs.dat' using 1:14:15:16 with yerrorlines title 'SQLite'
set title 'update'
plot 'data/unsynced-update.dat' using 1:2:3:4 with yerrorlines title 'Databasefile', 'data/unsynced-update.dat' using 1:5:6:7 with yerrorlines title 'RMCALL', 'data/unsynced-update.dat' using 1:8:9:10 with yerrorlines title 'LMDB', 'data/unsynced-update.dat' using 1:11:12:13 with yerrorlines title 'LMDB writemap', 'data/unsynced-update.dat' using 1:14:15:16 with yerrorlines title 'SQLite'
set title 'delete-all'
plot 'data/unsynced-delete-all.dat' using 1:2:3:4 with yerrorlines title 'Databasefile', 'data/unsynced-delete-all.dat' using 1:5:6:7 with yerrorlines title 'RMCALL', 'data/unsynced-delete-all.dat' using 1:8:9:10 with yerrorlines title 'LMDB', 'data/unsynced-delete-all.dat' using 1:11:12:13 with yerrorlines title 'LMDB writemap', 'data/unsynced-delete-all.dat' using 1:14:15:16 with yerrorlines title 'SQLite'
unset multiplot
