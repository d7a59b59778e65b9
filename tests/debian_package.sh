#!/bin/sh
# Checks of the Debian package, one per CTest test:
#   debian_package.sh build|contents|lintian|hardening PACKAGE_DIR CPACK_CONFIG SOURCE_DIR
# "build" makes the package in PACKAGE_DIR and unpacks it into PACKAGE_DIR/root; the others
# look at what it made.
set -eu
check=$1 dir=$2 config=$3 source=$4
fail() { echo "$*"; exit 1; }

if [ "$check" = build ]; then
  rm -rf "$dir"
  mkdir -p "$dir/root"
  cd "$dir"
  cpack -G DEB --config "$config" >cpack.log 2>&1 || { cat cpack.log; fail "cpack failed"; }
fi
set -- "$dir"/quillo_*_amd64.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "not one package in $dir: $*"
deb=$1
root=$dir/root
program=$root/usr/bin/quillo

case $check in
build)
  dpkg -x "$deb" "$root"
  ;;
contents)
  [ "$(dpkg-deb -f "$deb" Section)" = utils ] || fail "Section is not utils"
  # The dependencies are what dpkg-shlibdeps reads from the program, and the C++ run-time,
  # linked in, is none of them.
  depends=$(dpkg-deb -f "$deb" Depends)
  mkdir -p "$dir/shlibdeps/debian"
  : >"$dir/shlibdeps/debian/control"
  computed=$(cd "$dir/shlibdeps" && dpkg-shlibdeps -O "$program" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
  [ -n "$computed" ] || fail "dpkg-shlibdeps found no dependencies"
  [ "$depends" = "$computed" ] || fail "Depends is '$depends', dpkg-shlibdeps computes '$computed'"
  case $depends in *libstdc++*|*libgcc*) fail "Depends names the C++ run-time: $depends" ;; esac
  # libnbd is loaded only for an emulator's or virtual machine's disk, which qemu-nbd serves:
  # both are recommended, neither is a dependency.
  case $depends in *libnbd*) fail "Depends names libnbd: $depends" ;; esac
  [ "$(dpkg-deb -f "$deb" Recommends)" = "qemu-utils, libnbd0" ] || fail "Recommends is not qemu-utils, libnbd0"
  # The manual page, compressed without a name or time stamp (gzip -n), and only compressed.
  page=$root/usr/share/man/man1/quillo.1.gz
  [ -f "$page" ] || fail "no usr/share/man/man1/quillo.1.gz"
  [ ! -e "$root/usr/share/man/man1/quillo.1" ] || fail "the manual page is there uncompressed too"
  gzip -dc "$page" | cmp -s - "$source/doc/quillo.1" || fail "quillo.1.gz does not hold doc/quillo.1"
  header=$(od -An -tx1 -N8 "$page" | tr -d ' \n')
  [ "$header" = 1f8b080000000000 ] || fail "quillo.1.gz carries a name or a time stamp: $header"
  # The copyright in the machine-readable format, with the licence of the repository.
  copyright=$root/usr/share/doc/quillo/copyright
  [ -f "$copyright" ] || fail "no usr/share/doc/quillo/copyright"
  [ "$(head -n 1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "the copyright file is not in the machine-readable format"
  grep -qx 'License: Expat' "$copyright" || fail "the copyright file names no Expat (MIT) licence"
  tail -n +5 "$source/LICENSE" >"$dir/licence-text"
  # The stand-alone licence paragraph, its continuation lines unfolded.
  awk 'on { print } prev == "" && $0 == "License: Expat" { on = 1 } { prev = $0 }' "$copyright" |
    sed 's/^ //; s/^\.$//' >"$dir/copyright-text"
  cmp -s "$dir/licence-text" "$dir/copyright-text" || fail "the copyright file's licence text is not LICENSE's"
  [ -f "$root/usr/share/doc/quillo/changelog.gz" ] || fail "no usr/share/doc/quillo/changelog.gz"
  # The packaged program runs.
  setsid -w "$program" 2>&1 | grep -q 'Usage:  quillo \[Options FileName\]' || fail "the packaged program does not run"
  ;;
lintian)
  # Every tag lintian shows, down to the pedantic ones; an error or a warning fails.
  if lintian --display-info --pedantic --fail-on error,warning "$deb" >"$dir/lintian.log" 2>&1; then
    status=0
  else
    status=$?
  fi
  grep -v 'root privileges' "$dir/lintian.log" || true
  [ "$status" -eq 0 ] || fail "lintian finds an error or a warning (status $status)"
  ;;
hardening)
  readelf -hW "$program" | grep -q 'Type: *DYN' || fail "not a position-independent executable"
  readelf -lW "$program" | grep -q GNU_RELRO || fail "no RELRO segment"
  readelf -dW "$program" | grep -q 'FLAGS.*BIND_NOW' || fail "no BIND_NOW"
  readelf -dW "$program" | grep -q 'FLAGS_1.*NOW.*PIE' || fail "FLAGS_1 lacks NOW or PIE"
  symbols=$(readelf --dyn-syms -W "$program")
  echo "$symbols" | grep -q '__stack_chk_fail' || fail "no stack protector"
  echo "$symbols" | grep -q '__[a-z]*_chk@' || fail "no checked (_FORTIFY_SOURCE) C library call"
  ! readelf -lW "$program" | grep GNU_STACK | grep -q RWE || fail "the stack is executable"
  ;;
*)
  fail "unknown check $check"
  ;;
esac
