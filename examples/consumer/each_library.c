/* Links one library of the family through its pkg-config file and calls its
 * export; built once per installed library with -DLIB_<name>. */
#include <calvane.h>
#include <stdio.h>

enum { W = 64, H = 48 };

static uint8_t pattern(int i) { return (uint8_t)(i * 37 % 127); }

#if defined(LIB_OpenCLcalvane) || defined(LIB_calvanecuda)
/* Through a volatile pointer, so the reference to the export stays. */
static int resolved(void (*volatile fn)(void)) { return fn != NULL; }
#endif

#if defined(LIB_calvanepdi) || defined(LIB_calvanecfm) || defined(LIB_calvanem)
/* The variants return nothing: a filtered frame differs from the pattern. */
static int changed(const uint8_t *frame) {
    for (int i = 0; i < W * H; ++i)
        if (frame[i] != pattern(i)) return 1;
    return 0;
}
#endif

int main(void) {
    static uint8_t frame[W * H], packed[W * H];
    for (int i = 0; i < W * H; ++i) frame[i] = pattern(i);
    (void)frame;
    (void)packed;
#if defined(LIB_calvane)
    printf("%s\n", calvane_version());
    return spfilter2(frame, packed, W, W, H, 24, 0.2, 32.0, 0.5, 0, 5, 6) == W ? 0 : 1;
#elif defined(LIB_calvanepdi)
    spfilter2pdi(frame, packed, W, W, H, 24, 0.2, 32.0, 0.5, 0, 4, 6);
    return changed(frame) ? 0 : 1;
#elif defined(LIB_calvanecfm)
    spfilter2cfm(frame, packed, W, W, H, 24, 0.2, 32.0, 0.5, 0, 4, 6);
    return changed(frame) ? 0 : 1;
#elif defined(LIB_calvanem)
    static float work[1 << 20];
    if (spfilter2m_workarea_floats(W, H, 0, 4, 6) > sizeof work / sizeof *work) return 1;
    spfilter2m(frame, packed, work, W, W, H, 24, 0.2, 32.0, 0.5, 0, 4, 6);
    return changed(frame) ? 0 : 1;
#elif defined(LIB_OpenCLcalvane)
    /* Loading is what is checked: a call would build the kernels. */
    return resolved((void (*)(void))spfilter2imcl) ? 0 : 1;
#elif defined(LIB_calvanecuda)
    /* Loading is what is checked: a call needs a GPU. */
    printf("NvOptimusEnablementCuda %d\n", (int)NvOptimusEnablementCuda);
    return resolved((void (*)(void))spfilter2imcuda) ? 0 : 1;
#else
#error "build with -DLIB_<library name>"
#endif
}
