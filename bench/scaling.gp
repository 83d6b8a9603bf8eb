# The scaling curves of bench/run.sh: throughput and peak memory of the
# variant writer and the relocation writer over input sizes, beside cp.
#   gnuplot -e "results='DIR'" bench/scaling.gp   (reads DIR/scaling.dat)
set terminal pngcairo size 1200,900 font ",10" noenhanced
set output results . "/scaling.png"
data = results . "/scaling.dat"
set multiplot layout 2,2
set logscale x 2
set format x "%.0b %BB"
set grid
set key top left

set title "Variant writer: throughput"
set xlabel "source size"
set ylabel "MB/s"
set logscale y 10
plot data index 0 using 1:2 with linespoints title "write_origin_variants", \
     data index 0 using 1:6 with linespoints title "I/O floor (read once, write 1.a and 2.a)", \
     data index 0 using 1:3 with linespoints title "cp (process)", \
     data index 0 using 1:4 with linespoints title "cp net of its start-up"

set title "Relocation writer: throughput"
set xlabel "image size"
plot data index 1 using 1:2 with linespoints title "build_relocation_image", \
     data index 1 using 1:6 with linespoints title "I/O floor (copy 1.bin, read 2.bin)", \
     data index 1 using 1:3 with linespoints title "cp (process)", \
     data index 1 using 1:4 with linespoints title "cp net of its start-up"

unset logscale y
set yrange [0:*]
set title "Variant writer: peak memory"
set xlabel "source size"
set ylabel "KiB"
plot data index 0 using 1:5 with linespoints title "vorska_stage variants"

set title "Relocation writer: peak memory"
set xlabel "image size"
plot data index 1 using 1:5 with linespoints title "vorska_stage relocation"
unset multiplot
