set terminal pngcairo size 1200,720 font 'sans,10'
set output 'synced.png'
set multiplot layout 2,2 title 'Synced at each commit: default, LMDB default, SQLite synchronous=FULL'
set logscale xy
set xlabel 'N (records)'
set ylabel 'ns per operation'
set key top left
set grid
set format x '10^{%L}'
set title 'insert'
plot 'data/synced-insert.dat' using 1:2:3:4 with yerrorlines title 'Databasefile', 'data/synced-insert.dat' using 1:5:6:7 with yerrorlines title 'RMCALL', 'data/synced-insert.dat' using 1:8:9:10 with yerrorlines title 'LMDB', 'data/synced-insert.dat' using 1:11:12:13 with yerrorlines title 'LMDB writemap', 'data/synced-insert.dat' using 1:14:15:16 with yerrorlines title 'SQLite'
set title 'update'
plot 'data/synced-update.dat' using 1:2:3:4 with yerrorlines title 'Databasefile', 'data/synced-update.dat' using 1:5:6:7 with yerrorlines title 'RMCALL', 'data/synced-update.dat' using 1:8:9:10 with yerrorlines title 'LMDB', 'data/synced-update.dat' using 1:11:12:13 with yerrorlines title 'LMDB writemap', 'data/synced-update.dat' using 1:14:15:16 with yerrorlines title 'SQLite'
set title 'delete'
plot 'data/synced-delete.dat' using 1:2:3:4 with yerrorlines title 'Databasefile', 'data/synced-delete.dat' using 1:5:6:7 with yerrorlines title 'RMCALL', 'data/synced-delete.dat' using 1:8:9:10 with yerrorlines title 'LMDB', 'data/synced-delete.dat' using 1:11:12:13 with yerrorlines title 'LMDB writemap', 'data/synced-delete.dat' using 1:14:15:16 with yerrorlines title 'SQLite'
unset multiplot
