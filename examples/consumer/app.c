/* Filters a small test pattern in place and prints the working width. */
#include <calvane.h>
#include <stdio.h>

int main(void) {
    static uint8_t frame[64 * 48], packed[64 * 48];
    for (int i = 0; i < 64 * 48; ++i) frame[i] = (uint8_t)(i * 37 % 251);
    int32_t w = spfilter2(frame, packed, 64, 64, 48, 24, 0.2, 32.0, 0.5, 0, 5, 6);
    printf("spfilter2 returned %d\n", w);
    return w == 64 ? 0 : 1;
}
