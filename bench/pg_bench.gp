# The server engine beside the hand-written libpq program: microseconds
# per operation, over the Unix socket and over loopback TCP with TLS.
# gnuplot -e "socket='S.dat'; tcp='T.dat'; out='postgres.png'" pg_bench.gp
set terminal pngcairo size 1200,520 font 'sans,10'
set output out
set multiplot layout 1,2 title 'recfile on PostgreSQL (RMCALL) and a hand-written libpq program, µs per operation'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set ylabel 'µs per operation'
set xtics rotate by -30 left
set grid ytics
set key top left
set yrange [0:*]
set title 'Unix socket'
plot socket using 2:xtic(1) title 'recfile', '' using 3 title 'libpq'
set title 'loopback TCP, TLS'
plot tcp using 2:xtic(1) title 'recfile', '' using 3 title 'libpq'
unset multiplot
