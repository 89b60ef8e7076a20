# Sourced by the bench scripts that time a program by the lines it writes.
#
# stamp: copies standard input to standard output, each line after the time it was read
# ("1767450000.123456 line"). Perl reads the pipe in blocks; a shell loop's `read` takes one byte
# per system call, and with a file event for every file of a folder its time (counted in the
# pipeline's CPU figure) and the lines it held back in the pipe (a late "done" line, a writer
# blocked on a full pipe) were charged to the program measured.
stamp() { perl -MTime::HiRes=time -ne 'BEGIN { $| = 1 } printf "%.6f %s", time, $_'; }
