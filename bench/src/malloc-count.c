void placeholder(void) {}
