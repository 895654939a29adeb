# Installs the Debian packages named as arguments that are not installed yet,
# after saying which and why. Sourced by the other scripts:
#
#   ensure_packages [--for WHAT] cmake g++ ...
#
# prints "SCRIPT: installing WHAT: PACKAGES", naming only the missing ones
# ("the packages it needs" without --for), before apt-get runs; it asks for
# nothing more, so that it runs unattended as root (through sudo otherwise).
# A name may carry an architecture (wine32:i386); i386 is then enabled first.

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The packages named as arguments that are not installed, each once, in the
# order given, one a line.
missing_packages() {
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed'; then
      echo "$pkg"
    fi
  done | awk '!seen[$0]++'
}

ensure_packages() {
  local what="the packages it needs" missing=() how=""
  if [ "${1:-}" = --for ]; then
    what=$2
    shift 2
  fi
  mapfile -t missing < <(missing_packages "$@")
  if [ ${#missing[@]} -eq 0 ]; then
    echo "$(basename "$0"): $what: all installed, nothing to install"
    return 0
  fi
  [ "$(id -u)" -eq 0 ] || how=" (apt-get through sudo)"
  local i386=""
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
     ! dpkg --print-foreign-architectures | grep -qx i386; then
    i386=" (enabling the i386 architecture for them first)"
  fi
  echo "$(basename "$0"): installing $what$how: ${missing[*]}$i386"
  [ -z "$i386" ] || as_root dpkg --add-architecture i386
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What building the program and its pictures needs; musl-tools gives the
# release programs musl libc's faster start (without it they use glibc).
BUILD_PACKAGES=(cmake make g++ libgif-dev musl-tools)
# What scripts/package.sh needs besides, for the Debian package: debhelper
# and dpkg-buildpackage (apache2-dev gives dh_apache2), and lintian to check
# the package.
DEB_PACKAGES=(debhelper dpkg-dev apache2-dev lintian)
# And for the Windows zip: the Windows cross compiler, dpkg-parsechangelog
# for the date that its files carry, and Python, whose zipfile writes it.
ZIP_PACKAGES=(g++-mingw-w64-i686 dpkg-dev python3)
PACKAGE_PACKAGES=("${DEB_PACKAGES[@]}" "${ZIP_PACKAGES[@]}")
# What the whole test suite needs besides: GoogleTest, the Windows cross
# compiler, Wine to run its output, the formatter the layout is checked with,
# the web servers and the browser the demo site is tested on (spawn-fcgi
# starts fcgiwrap where there is no systemd), curl for the Debian package's
# servers, iproute2 (ss) to see the ports they hold and mandoc to check the
# manual pages, valgrind, clang with its fuzzer and sanitizer
# runtimes, and the tools that set up odd file systems for the program
# (ACLs, inode flags, ext4 and XFS images).
TEST_PACKAGES=(libgtest-dev libexpat1-dev g++-mingw-w64-i686 wine wine32:i386 clang-format
               lighttpd apache2 chromium file valgrind clang libclang-rt-dev
               acl e2fsprogs xfsprogs nginx-light fcgiwrap
               spawn-fcgi caddy curl mandoc iproute2 python3 strace)

# Node.js and npm, from Debian unless some other install already gives both.
ensure_node() {
  command -v node >/dev/null && command -v npm >/dev/null && return 0
  ensure_packages --for "Node.js and npm, for the browser tests" nodejs npm
}
