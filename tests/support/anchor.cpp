namespace korvat_test { int SupportAnchor() { return 0; } }
