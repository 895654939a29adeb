#!/usr/bin/perl
# A page-hit counter in Perl, for the benchmark's comparison: shows the count
# in COUNT_FILE as digit pictures and stores the count plus one, under a lock
# on the file, flushed to disk before the lock is let go.
#
#   counter.pl COUNT_FILE
use strict;
use warnings;
use Fcntl qw(:flock O_RDWR);
use IO::Handle;

my $path = shift // die "usage: counter.pl COUNT_FILE\n";
sysopen(my $file, $path, O_RDWR) or die "$path: $!\n";
flock($file, LOCK_EX) or die "$path: $!\n";
defined(sysread($file, my $text, 32)) or die "$path: $!\n";
my $count = $text =~ /^\s*(\d+)/ ? $1 : 1;
my $next = $count + 1;
sysseek($file, 0, 0) or die "$path: $!\n";
syswrite($file, $next) == length $next or die "$path: $!\n";
truncate($file, length $next) or die "$path: $!\n";
$file->sync or die "$path: $!\n";
close $file or die "$path: $!\n";
print map { qq(<IMG SRC="/Images/Count-GIFs/$_.Gif" BORDER="0">) } split //, $count;
