# Read by cpack in a POSIX build tree, which it makes no package of.
message(FATAL_ERROR
  "The Debian package is made by debhelper from debian/, with the standard paths: run "
  "bash scripts/package.sh deb (with no argument, it makes the Windows zip too). cpack here "
  "would package this build tree's own paths.")
