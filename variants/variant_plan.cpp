// Which frames a variant filters, and with what: the one size rule of the
// variants, used by their calls and by libcalvane's calvane_frame_filtered.
// A file of its own so that libcalvane takes this rule from the variants'
// front without the rest of it.
#include "variant_common.hpp"

namespace calvane::variants {

using namespace calvane::core;

CallPlan plan_call(const Traits &t, const Call &c) {
    CallPlan p;
    if (c.height < t.min_height) return p;
    if (!c.frame || !c.packed || (t.caller_workarea && !c.workarea)) return p;
    if (c.width <= 0 || c.height <= 0) return p;
    p.dec = c.mode == 1 ? decimation_for_mode(1) : Decimation{};
    const int64_t wp = working_extent(c.width, p.dec.fx);
    // The line buffers of the filter-bank passes hold lines up to this size.
    if (wp > kMaxWorkSize || c.height > kMaxWorkSize) return p;

    p.params = filter_params_from_call(c.gradth, c.edge, c.sigma, c.coeffexp, c.levels);
    p.params.clamp_lo = float(t.coding.lo);
    p.params.clamp_hi = float(t.coding.hi);
    p.selector = effective_selector(c.filtertype);
    if (c.height < t.eight_tap_below) p.selector = 2;
    const int L = build_filters(p.selector, p.filters_bank);
    // Rows (and for the work-area variant columns) of fewer than L - 1
    // samples cannot be mirrored by the analysis.
    if (p.params.levels >= 1 && (wp < L - 1 || (t.columns_need_taps && c.height < L - 1))) return p;
    p.wp = int(wp);
    p.hp = c.height;
    p.filters = true;
    return p;
}

}  // namespace calvane::variants
