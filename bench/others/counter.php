#!/usr/bin/php
<?php
// A page-hit counter in PHP, for the benchmark's comparison: shows the count
// in COUNT_FILE as digit pictures and stores the count plus one, under a lock
// on the file, flushed to disk before the lock is let go.
//
//   counter.php COUNT_FILE
$path = $argv[1];
$file = fopen($path, 'r+');
if ($file === false || !flock($file, LOCK_EX)) exit(1);
$text = fread($file, 32);
$count = preg_match('/^\s*(\d+)/', $text, $match) ? $match[1] : '1';
$next = (string)((int)$count + 1);
if (!rewind($file) || fwrite($file, $next) !== strlen($next) || !fflush($file) ||
    !ftruncate($file, strlen($next)) || !fsync($file) || !fclose($file)) exit(1);
echo implode('', array_map(fn($d) => "<IMG SRC=\"/Images/Count-GIFs/$d.Gif\" BORDER=\"0\">",
                           str_split($count)));
