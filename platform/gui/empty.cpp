// Keeps the GUI library non-empty while it has no other sources.
