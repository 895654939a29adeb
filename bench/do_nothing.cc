// Starts and exits: what any program run once per hit costs at the least.
int main() { return 0; }
