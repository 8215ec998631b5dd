// The host of the tests' precompiled header (GoogleTest, gmock, the JSON reader and the standard
// library headers most tests include): built once per tree, reused by every test binary.
int main() {
    return 0;
}
