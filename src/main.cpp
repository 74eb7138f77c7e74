// Process entry: settings first, then the start-up object picks the role.
int main() { return 0; }
