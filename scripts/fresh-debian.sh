# Fresh Debian systems to install packages into, as a user's machine would
# be: a minimal system of this machine's release, made once by debootstrap
# from the archive apt uses here, unpacked anew for every use, and entered
# with chroot. Sourced by scripts/test-deb, not run; needs root.
#
#   make_base_system DIR      the minimal system as DIR/base.tar (kept a day)
#   fresh_system DIR NAME     DIR/NAME unpacked from it, /proc, /sys and /dev
#                             mounted, downloads kept in DIR/apt-archives/NAME;
#                             sets $root (systems of other names may be used
#                             side by side, from other shells)
#   in_system COMMAND         runs the shell COMMAND inside $root as root
#   leave_system              unmounts what fresh_system mounted, removes $root
#   file_list FILE            every path in $root but the package managers'
#                             state, caches and scratch folders, sorted

# debian_archive: the first Debian archive apt's sources name (one-line or
# deb822 form), the security archive aside.
debian_archive() {
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    case "$f" in
      *.sources) sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' "$f" ;;
      *) sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p' "$f" ;;
    esac
  done | grep -v -- '-security' | head -n 1
}

make_base_system() {
  base_tar="$1/base.tar"
  # Kept for a day: older, its package lists may name what the archive dropped.
  [ -n "$(find "$base_tar" -mtime -1 2>/dev/null)" ] && return 0
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  archive=$(debian_archive)
  [ -n "$archive" ] || { echo "no Debian archive in apt's sources" >&2; return 1; }
  staging="$1/base"
  unmount_under "$staging" && rm -rf "$staging"
  debootstrap --variant=minbase "$codename" "$staging" "$archive" >"$1/debootstrap.log" 2>&1 ||
    { tail -n 20 "$1/debootstrap.log" >&2; return 1; }
  # apt inside reads the sources apt reads here: the same archives and suites.
  rm -f "$staging/etc/apt/sources.list"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && cp "$f" "$staging$f"
  done
  cp /etc/resolv.conf "$staging/etc/resolv.conf"
  # A system used once and thrown away: dpkg need not sync every file it
  # unpacks to disk.
  echo force-unsafe-io >"$staging/etc/dpkg/dpkg.cfg.d/unsafe-io"
  chroot "$staging" apt-get update -q >"$1/apt-update.log" 2>&1 ||
    { tail -n 20 "$1/apt-update.log" >&2; return 1; }
  tar -C "$staging" -cf "$base_tar.part" . && mv "$base_tar.part" "$base_tar"
  rm -rf "$staging"
}

# mounted_under DIR: whether anything is mounted at or below DIR.
mounted_under() {
  awk -v dir="$1" '$2 == dir || index($2, dir "/") == 1 { found = 1 } END { exit !found }' /proc/self/mounts
}

# unmount_under DIR: unmounts everything at or below DIR, deepest first;
# fails when something stays, so that DIR is never removed through a mount
# into this machine's /dev or /proc.
unmount_under() {
  awk -v dir="$1" '$2 == dir || index($2, dir "/") == 1 { print $2 }' /proc/self/mounts | sort -r |
    while read -r mount; do umount "$mount" 2>/dev/null || umount -l "$mount"; done
  if mounted_under "$1"; then
    echo "still mounted under $1: left in place" >&2
    return 1
  fi
}

fresh_system() {
  leave_system            # the system before
  root="$1/$2"
  leave_system            # one an earlier run left
  mkdir -p "$root" "$1/apt-archives/$2/partial"
  tar -C "$root" -xf "$1/base.tar"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  # What a system downloads is kept for the next one of its name (one
  # folder each: systems may be used side by side).
  mount --bind "$1/apt-archives/$2" "$root/var/cache/apt/archives"
}

in_system() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive /bin/sh -c "$1"
}

leave_system() {
  [ -n "${root:-}" ] && [ -d "$root" ] || return 0
  unmount_under "$root" && rm -rf "$root"
}

file_list() {
  (cd "$root" && find . \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp \
      -o -path ./root -o -path ./var/cache -o -path ./var/lib/apt -o -path ./var/lib/dpkg \
      -o -path ./var/log \) -prune -o -print) | LC_ALL=C sort >"$1"
}
