<?php
// A page counter as a site owner writes one in PHP: the count in a file,
// read and rewritten under flock; with FSYNC, flushed before the unlock, so
// that an answered hit survives a power cut.
$f = fopen(getenv('COUNTER_FILE'), 'c+');
flock($f, LOCK_EX);
$n = (int) stream_get_contents($f);
rewind($f);
ftruncate($f, 0);
fwrite($f, (string) ($n + 1));
if (getenv('FSYNC') === '1') {
    fsync($f);
}
flock($f, LOCK_UN);
fclose($f);
header('Cache-Control: no-store, no-cache, must-revalidate, max-age=0');
foreach (str_split((string) $n) as $d) {
    echo '<IMG SRC="/Images/Count-GIFs/', $d, '.Gif" BORDER="0">';
}
