// Removes one fixed path by calling ::unlink directly, ignoring the result.
void test() { ::unlink("/tmp/x"); }
