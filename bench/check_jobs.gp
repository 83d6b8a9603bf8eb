# vorska-check --all-pages on monitor.a: wall time against the number of
# pages assembled at once, beside the target and the ideal division.
#   gnuplot -e "results='DIR'" bench/check_jobs.gp   (reads DIR/check_jobs.dat)
set terminal pngcairo size 900,600 font ",10" noenhanced
set output results . "/check_jobs.png"
data = results . "/check_jobs.dat"
set title "vorska-check --all-pages monitor.a: wall time against jobs"
set xlabel "jobs (-j)"
set ylabel "wall time, s"
set logscale xy 2
set grid
set key top right
plot data using 1:2 with linespoints title "fastest run", \
     data using 1:3:2:4 with yerrorbars title "median (bar: fastest to slowest)", \
     data using 1:5 with linespoints dashtype 2 title "target: 1.3 x T(1) / J", \
     data using 1:6 with lines dashtype 3 title "ideal: T(1) / J"
