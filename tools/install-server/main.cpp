// Placeholder until this piece is implemented; replaced by its owner.
int main() { return 1; }
