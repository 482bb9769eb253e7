// Compiles the precompiled header that the HTTP and loop code reuses; the
// target exists only to own it.
