// y = a * x + y over one tile's slice, for the stand-in SDK in examples/sdk.
// @define saxpy
// @needs tile_index
// @reloc 4
// @reloc 7
void saxpy(float a, const float *x, float *y, unsigned n) {
    unsigned base = tile_index() * n;
    for (unsigned i = 0; i < n; ++i) y[base + i] = a * x[base + i] + y[base + i];
}
