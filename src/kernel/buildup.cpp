#include "kernel/buildup.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "kernel/gp_buildup.hpp"

namespace halcyte {

CalcError invalid_buildup(std::string detail) {
    return CalcError::make(CalcError::Kind::InvalidBuildup, 0, 0, 0, std::move(detail));
}

double analytic_buildup_factor(const BuildupModel& model, double tau) {
    using Kind = BuildupModel::Kind;
    switch (model.kind) {
        case Kind::None:
            return 1.0;
        case Kind::Linear:
            return tau * model.a + 1.0;
        case Kind::Polynomial: {
            double b = 1.0;
            double p = tau;
            for (double c : model.coeffs) {
                b = b + p * c;
                p = tau * p;
            }
            return b;
        }
        case Kind::Taylor:
            return model.a * std::exp(-(model.alpha1 * tau)) + (1.0 - model.a) * std::exp(-(model.alpha2 * tau));
        case Kind::Constant:
            return model.value;
        case Kind::GeometricProgression:
            return gp_factor(model.gp, tau);
        case Kind::Ans643:
            return std::numeric_limits<double>::quiet_NaN();  // needs the energy: buildup_factor
    }
    return 1.0;
}

Result<double> buildup_factor(const BuildupModel& model, double energy_ev, double tau) {
    if (model.kind != BuildupModel::Kind::Ans643) return analytic_buildup_factor(model, tau);
    const Result<GpCoefficients> gp = ans643_coefficients(model.material, energy_ev);
    if (!gp) return gp.error();
    return gp_factor(*gp, tau);
}

std::optional<CalcError> buildup_particle_error(const BuildupModel& model, Particle particle, bool coupled) {
    if (model.kind != BuildupModel::Kind::Ans643 || particle == Particle::Photon) return std::nullopt;
    return invalid_buildup(std::string("BuildupModel.ans643 holds photon build-up factors and cannot be ") +
                           (coupled ? "the neutron build-up of the coupled dose" : "used with a neutron source"));
}

}  // namespace halcyte
