# Doxygen input filter for the public headers, which are commented in plain
# `//` form: the comment block that opens a file describes the file, every
# other comment line the declaration after it, and a comment after code on
# the same line the declaration before it. Section rules (`// ---- ... ----`)
# stay plain comments.
1i //! \\file
1,/^[^/]/{
  s|^//|//!|
  b
}
/^ *\/\/ *--/b
s|^\( *\)// \?|\1/// |
s|\([;,{]\) *// \(.*\)|\1 ///< \2|
