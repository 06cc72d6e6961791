# Doxygen input filter for docs/*.md: gives each heading the anchor GitHub
# derives from it (lower case, spaces as "-", punctuation dropped), so that
# the guide's links work in both places.
/^#+ / {
  slug = $0
  sub(/^#+ /, "", slug)
  slug = tolower(slug)
  gsub(/[^a-z0-9 -]/, "", slug)
  gsub(/ /, "-", slug)
  print $0 " {#" slug "}"
  next
}
{ print }
