// Program entry (being wired).
int main() { return 0; }
