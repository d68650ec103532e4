#include "engines.hpp"

#include "imageio.hpp"

namespace calvane_cli {

const std::vector<Engine> &engines() {
    static const std::vector<Engine> table = {
        {"cpu", "", "libcalvane, the multi-core CPU reference (spfilter2)", cpu_size_problem,
         cpu_filter, cpu_code_path_name},
        // Further rows, e.g. {"cpu", "pdi", ...}, {"opencl", "", ...}, {"cuda", "", ...}.
    };
    return table;
}

const Engine &find_engine(const std::string &backend, const std::string &variant) {
    std::string backends, variants;
    bool backend_known = false;
    for (const Engine &e : engines()) {
        if (e.backend == backend) {
            if (e.variant == variant) return e;
            backend_known = true;
            if (*e.variant) variants += std::string(variants.empty() ? "" : ", ") + e.variant;
        }
        if ((", " + backends + ", ").find(", " + std::string(e.backend) + ", ") == std::string::npos)
            backends += std::string(backends.empty() ? "" : ", ") + e.backend;
    }
    if (!backend_known)
        throw CliError("unknown back-end '" + backend + "' (available: " + backends + ")", 2);
    throw CliError("variant '" + variant + "' is not available with the " + backend +
                       " back-end (available: " + (variants.empty() ? "none" : variants) + ")",
                   2);
}

}  // namespace calvane_cli
