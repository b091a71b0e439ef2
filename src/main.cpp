// Process entry of the marrowick program.
int main() { return 0; }
