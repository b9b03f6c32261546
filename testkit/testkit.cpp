// Anchor of the test-double library; the doubles live in the folders beside it.
namespace testkit {
int LibraryAnchor() { return 0; }
}  // namespace testkit
