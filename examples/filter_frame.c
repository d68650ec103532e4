/*
 * Filters one synthetic ultrasound-like frame with spfilter2.
 *
 * The frame's rows are padded to a pitch wider than the image, as frame
 * grabbers often deliver them; spfilter2 reads and writes only the first
 * `width` bytes of each row. The program prints how much the speckle's
 * pixel-to-pixel variation dropped.
 *
 * Built with the tree (target filter_frame), or against an installed copy
 * (-lm for this program's own log(); after installing into /usr/local, run
 * `sudo ldconfig` once so that the loader finds libcalvane.so.0; for other
 * prefixes see "Linking" in the README):
 *   cc filter_frame.c $(pkg-config --cflags --libs calvane) -lm -o filter_frame
 */
#include <calvane.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

enum { WIDTH = 320, HEIGHT = 240, PITCH = 384 };

/* Mean absolute difference between horizontal neighbours. */
static double roughness(const uint8_t *frame) {
    double sum = 0;
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 1; x < WIDTH; ++x) sum += abs(frame[y * PITCH + x] - frame[y * PITCH + x - 1]);
    return sum / (HEIGHT * (WIDTH - 1.0));
}

int main(void) {
    uint8_t *frame = malloc((size_t)PITCH * HEIGHT);
    uint8_t *packed = malloc((size_t)WIDTH * HEIGHT); /* width * height bytes */
    if (!frame || !packed) return 1;

    /* A bright disc on a grey background, with multiplicative speckle. */
    uint32_t seed = 12345;
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < PITCH; ++x) {
            seed = seed * 1664525u + 1013904223u;
            double u = ((seed >> 8) + 0.5) / 16777216.0;
            double dx = x - 160.0, dy = y - 120.0;
            double level = dx * dx + dy * dy < 60.0 * 60.0 ? 150.0 : 70.0;
            double v = level * -log(u); /* exponential: fully developed speckle */
            frame[y * PITCH + x] = x < WIDTH ? (uint8_t)(v > 255 ? 255 : v) : 0xEE;
        }

    double before = roughness(frame);
    int32_t working_width =
        spfilter2(frame, packed, WIDTH, PITCH, HEIGHT, 24, /* gradth: edge-map gradient threshold */
                  0.2,                                     /* edge: edge-enhancement strength */
                  32.0,                                    /* sigma: shrinkage threshold of level 0 */
                  0.5,                                     /* coeffexp: detail-gain tilt */
                  0,                                       /* mode: full resolution */
                  5,                                       /* levels */
                  6);                                      /* filtertype: 16-tap Symlet */
    double after = roughness(frame);

    int padding_kept = 1;
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = WIDTH; x < PITCH; ++x) padding_kept &= frame[y * PITCH + x] == 0xEE;

    printf("spfilter2 returned working width %d\n", working_width);
    printf("neighbour difference %.1f before, %.1f after; row padding %s\n", before, after,
           padding_kept ? "untouched" : "CHANGED");
    free(frame);
    free(packed);
    return working_width == WIDTH && padding_kept ? 0 : 1;
}
