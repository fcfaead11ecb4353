# Sourced by the benchmarks that measure an earlier commit beside this one.
#
#   earlier_tree REV DIR   the files of commit REV in DIR, extracted once and
#                          kept while REV stays the same (DIR/.commit names it)

earlier_tree() {
  local rev dir=$2
  rev=$(git rev-parse "$1")
  if [[ ! -f $dir/.commit || $(cat "$dir/.commit") != "$rev" ]]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    git archive "$rev" | tar -x -C "$dir"
    echo "$rev" > "$dir/.commit"
  fi
}
