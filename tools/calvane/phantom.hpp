// A deterministic ultrasound speckle phantom for the demo, and the speckle
// measures the demo reports.
#pragma once

#include <cstdint>

#include "imageio.hpp"
#include "region.hpp"

namespace calvane::cli {

struct Disc {
    double cx, cy, r;
    bool contains(double x, double y) const { return (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r; }
};

// Where the phantom's features are for a given size. Positions scale with
// the width and height, radii with the smaller side.
struct PhantomLayout {
    Disc bright;  // +10 dB
    Disc dark;    // -10 dB
    Disc cyst;    // anechoic: only the receiver noise
    Disc small;   // +6 dB
    // Straight boundary y = boundary_y0 + boundary_slope * x; below it a
    // layer whose echogenicity rises from +5 dB at the left to +14 dB at the
    // right.
    double boundary_y0, boundary_slope;
    calvane::region::Rect background;  // homogeneous 0 dB speckle, clear of every feature
};

PhantomLayout phantom_layout(int width, int height);

// Echogenicity in dB at a point, relative to the background.
double phantom_echogenicity_db(const PhantomLayout &l, int width, double x, double y);

constexpr uint64_t kPhantomSeed = 20260405;

// How the speckle is imaged; the defaults are the demo's.
struct Imaging {
    double range_db = 50;  // dynamic range shown over 0..255
    double top_db = 25;    // power shown as 255, in dB relative to the background
    double psf_x = 2.5;    // point-spread function (amplitude sd, px) across the beam
    double psf_y = 1.0;    // and along it
};

// Fully developed speckle: circular complex Gaussian scatterers weighted by
// the echogenicity map, blurred by a Gaussian point-spread function wider
// across the beam (x) than along it (y), plus receiver noise; the envelope
// is log-compressed over the dynamic range to 0..255.
Image make_phantom(int width, int height, uint64_t seed = kPhantomSeed, const Imaging &im = {});

// A colour-flow frame: the signed mean velocity per pixel as colour-flow
// processing estimates it, -128..127 (the Nyquist velocity at the ends),
// stored as two's-complement bytes as libcalvanecfm takes them. Two vessels
// cross the frame at slight angles: an artery flowing towards the probe
// (positive) and a vein flowing away (negative), each with a laminar,
// parabolic profile that is zero at the wall. Inside them the estimate is
// spatially correlated noise (the velocity estimator's variance over
// speckle); outside there is no flow (0), with scattered weak noise where a
// few pixels pass the power threshold.
struct FlowVessel {
    double x0, y0, x1, y1;  // centre line, end to end
    double radius;
    double peak;  // velocity at the centre line
};
struct FlowLayout {
    FlowVessel artery, vein;
};
FlowLayout flow_layout(int width, int height);

// The noise-free velocity at a point: the profile of one vessel (0 outside
// it), or of the vessel the point lies in (0 outside both).
double vessel_velocity(const FlowVessel &v, double x, double y);
double flow_velocity(const FlowLayout &l, double x, double y);

Image make_flow_phantom(int width, int height, uint64_t seed = kPhantomSeed);

// The signed value of a colour-flow byte.
inline int flow_value(uint8_t b) { return int(int8_t(b)); }

// Mean and standard deviation of the pixels of a region of an image.
struct PixelStats {
    double mean = 0, sd = 0;
    double snr() const { return sd > 0 ? mean / sd : 0; }
};
PixelStats region_stats(const Image &img, const calvane::region::Rect &r);
PixelStats disc_stats(const Image &img, const Disc &d);

// Contrast-to-noise ratio between two regions.
double cnr(const PixelStats &a, const PixelStats &b);

}  // namespace calvane::cli
