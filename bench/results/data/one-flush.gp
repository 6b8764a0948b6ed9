set terminal pngcairo size 1200,720 font 'sans,10'
set output 'one-flush.png'
set multiplot layout 2,2 title 'One flush per commit: the engine''s one-flush flag, MDB\_NOMETASYNC, SQLite synchronous=NORMAL'
set logscale xy
set xlabel 'N (records)'
set ylabel 'ns per operation'
set key top left
set grid
set format x '10^{%L}'
set title 'insert'
plot 'data/one-flush-insert.dat' using 1:2:3:4 with yerrorlines title 'Databasefile', 'data/one-flush-insert.dat' using 1:5:6:7 with yerrorlines title 'RMCALL', 'data/one-flush-insert.dat' using 1:8:9:10 with yerrorlines title 'LMDB', 'data/one-flush-insert.dat' using 1:11:12:13 with yerrorlines title 'LMDB writemap', 'data/one-flush-insert.dat' using 1:14:15:16 with yerrorlines title 'SQLite'
set title 'update'
plot 'data/one-flush-update.dat' using 1:2:3:4 with yerrorlines title 'Databasefile', 'data/one-flush-update.dat' using 1:5:6:7 with yerrorlines title 'RMCALL', 'data/one-flush-update.dat' using 1:8:9:10 with yerrorlines title 'LMDB', 'data/one-flush-update.dat' using 1:11:12:13 with yerrorlines title 'LMDB writemap', 'data/one-flush-update.dat' using 1:14:15:16 with yerrorlines title 'SQLite'
set title 'delete'
plot 'data/one-flush-delete.dat' using 1:2:3:4 with yerrorlines title 'Databasefile', 'data/one-flush-delete.dat' using 1:5:6:7 with yerrorlines title 'RMCALL', 'data/one-flush-delete.dat' using 1:8:9:10 with yerrorlines title 'LMDB', 'data/one-flush-delete.dat' using 1:11:12:13 with yerrorlines title 'LMDB writemap', 'data/one-flush-delete.dat' using 1:14:15:16 with yerrorlines title 'SQLite'
unset multiplot
