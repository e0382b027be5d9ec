// The stub port's program: never run. Linking it, with every object of the cores, is the check.

int main() {
    return 0;
}
