// Looks like a plugin library but exports no registration entry.
extern "C" __attribute__((visibility("default"))) int orva_host_no_entry_marker() { return 1; }
