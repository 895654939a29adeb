<?php
// A page counter as a site owner writes one in PHP with Redis: INCR on a
// persistent connection; how durable the count is depends on the Redis
// server's own persistence settings.
$r = new Redis();
$r->pconnect(getenv('REDIS_SOCKET'));
$n = $r->incr('hits') - 1;
header('Cache-Control: no-store, no-cache, must-revalidate, max-age=0');
foreach (str_split((string) $n) as $d) {
    echo '<IMG SRC="/Images/Count-GIFs/', $d, '.Gif" BORDER="0">';
}
