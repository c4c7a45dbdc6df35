// Deletes one fixed path through a direct ::unlink, its result unused.
void platform() { ::unlink("/tmp/x"); }
