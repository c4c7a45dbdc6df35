# Sourced by the plant scripts: a scratch copy of the committed tree (a detached git worktree under
# /tmp, never the tree the script sits in) with its debug build kept between runs, and plant(), one
# exact replacement in it. Needs $source, $scratch and $log_dir.
case "$scratch" in /tmp/*) ;; *) echo "the scratch copy must be under /tmp" >&2; exit 2 ;; esac
if [ ! -e "$scratch/.git" ]; then
  git -C "$source" worktree add --detach "$scratch" HEAD >/dev/null
fi
git -C "$scratch" checkout --quiet -- .
git -C "$scratch" checkout --quiet --detach "$(git -C "$source" rev-parse HEAD)"
# The compile cache relates paths to the copy as to any worktree, so a first build reuses theirs.
export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$scratch"
(cd "$scratch" && cmake --preset debug >/dev/null)
mkdir -p "$log_dir"

# plant FILE OLD NEW: a snippet that is not there exactly once stops the script, so a product
# change that moves the code shows here instead of a fault that was never planted.
plant() {
  python3 - "$scratch/$1" "$2" "$3" <<'PY'
import sys
path, old, new = sys.argv[1:4]
text = open(path).read()
if text.count(old) != 1:
    sys.exit(f"{path}: the snippet to replace is not there exactly once:\n{old}")
open(path, "w").write(text.replace(old, new))
PY
}

# chosen NAME: whether the fault is one of those asked for (PLANT_ONLY: parts of their names,
# separated by commas; unset, all).
chosen() {
  [ -z "${PLANT_ONLY:-}" ] && return 0
  old_ifs=$IFS
  IFS=,
  for part in $PLANT_ONLY; do
    case "$1" in *"$part"*) IFS=$old_ifs; return 0 ;; esac
  done
  IFS=$old_ifs
  return 1
}

# build TARGET...: -j3, as every build on the shared machine.
build() {
  cmake --build "$scratch/build/debug" -j3 --target "$@" >"$log_dir/build.log" 2>&1
}
