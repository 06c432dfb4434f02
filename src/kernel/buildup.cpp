#include "kernel/buildup.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/text.hpp"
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
        case Kind::Layered:
        case Kind::RemovalDiffusion:
            return std::numeric_limits<double>::quiet_NaN();  // needs the energy (and the layers), or the shield's field
    }
    return 1.0;
}

Result<double> buildup_factor(const BuildupModel& model, double energy_ev, double tau, const GpLookup* ans643) {
    if (model.kind == BuildupModel::Kind::RemovalDiffusion) {
        return invalid_buildup("BuildupModel.removal_diffusion is a field of the whole shield, not a factor of the "
                               "optical thickness");
    }
    if (model.kind == BuildupModel::Kind::Layered) {
        return invalid_buildup("BuildupModel.layered needs the layers of the shield");
    }
    if (model.kind != BuildupModel::Kind::Ans643) return analytic_buildup_factor(model, tau);
    const Result<GpCoefficients> gp = ans643 ? ans643->at(energy_ev) : ans643_coefficients(model.material, energy_ev);
    if (!gp) return gp.error();
    return gp_factor(*gp, tau);
}

namespace {

SignedLog signed_log(double b, double tau) { return {b < 0 ? -1.0 : 1.0, std::log(std::fabs(b)) - tau}; }

// ln|c e^{-rate tau}| = ln|c| - rate tau, with a zero rate taken as no growth at infinite tau.
double log_exponential(double c, double rate, double tau) {
    if (c == 0) return -std::numeric_limits<double>::infinity();
    return std::log(std::fabs(c)) - (rate == 0 ? 0.0 : rate * tau);
}

// The sum of two signed terms given by their logarithms.
SignedLog log_sum(double sign1, double log1, double sign2, double log2) {
    const double top = std::max(log1, log2);
    if (top == -std::numeric_limits<double>::infinity()) return {1.0, top};
    if (top == std::numeric_limits<double>::infinity()) return {log1 == top ? sign1 : sign2, top};
    const double sum = sign1 * std::exp(log1 - top) + sign2 * std::exp(log2 - top);
    return {sum < 0 ? -1.0 : 1.0, std::log(std::fabs(sum)) + top};
}

// B = 1 + Σ c_k tau^k where it overflows: tau^n times Σ c_k tau^(k-n), n the degree.
SignedLog log_polynomial(const std::vector<double>& coeffs, double tau) {
    size_t degree = coeffs.size();
    while (degree > 0 && coeffs[degree - 1] == 0) --degree;
    if (degree == 0) return {1.0, -tau};
    const double inf = std::numeric_limits<double>::infinity();
    if (!std::isfinite(tau)) return {coeffs[degree - 1] < 0 ? -1.0 : 1.0, -inf};  // outrun by e^-tau
    const double n = static_cast<double>(degree);
    double scaled = std::pow(tau, -n);
    for (size_t k = 1; k <= degree; ++k) scaled += coeffs[k - 1] * std::pow(tau, static_cast<double>(k) - n);
    return {scaled < 0 ? -1.0 : 1.0, std::log(std::fabs(scaled)) + (n * std::log(tau) - tau)};
}

}  // namespace

SignedLog log_attenuated_analytic_buildup(const BuildupModel& model, double tau) {
    using Kind = BuildupModel::Kind;
    const double b = analytic_buildup_factor(model, tau);
    if (std::isfinite(b) && std::isfinite(tau)) return signed_log(b, tau);
    const double inf = std::numeric_limits<double>::infinity();
    switch (model.kind) {
        case Kind::Linear:  // a tau + 1: a tau overflows, or tau is infinite
            if (model.a == 0) return {1.0, -tau};
            return {model.a < 0 ? -1.0 : 1.0, std::isfinite(tau) ? std::log(std::fabs(model.a)) + std::log(tau) - tau : -inf};
        case Kind::Polynomial:
            return log_polynomial(model.coeffs, tau);
        case Kind::Taylor:  // A e^{-(α1+1)tau} + (1 - A) e^{-(α2+1)tau}
            return log_sum(model.a < 0 ? -1.0 : 1.0, log_exponential(model.a, model.alpha1 + 1.0, tau),
                           1.0 - model.a < 0 ? -1.0 : 1.0, log_exponential(1.0 - model.a, model.alpha2 + 1.0, tau));
        case Kind::GeometricProgression:
            return gp_log_attenuated_factor(model.gp, tau);
        default:  // none and constant stay finite: only tau is infinite
            return signed_log(b, tau);
    }
}

Result<SignedLog> log_attenuated_buildup(const BuildupModel& model, double energy_ev, double tau) {
    if (model.kind != BuildupModel::Kind::Ans643) return log_attenuated_analytic_buildup(model, tau);
    const Result<GpCoefficients> gp = ans643_coefficients(model.material, energy_ev);
    if (!gp) return gp.error();
    return gp_log_attenuated_factor(*gp, tau);
}

Result<double> attenuated_from_log(SignedLog log_product, double tau) {
    const double product = log_product.sign * std::exp(log_product.log_magnitude);
    if (std::isinf(product)) {
        return invalid_buildup("the build-up factor grows faster than the attenuation: e^-tau B exceeds the largest "
                               "double at tau = " + plain(tau) + " mean free paths");
    }
    return product;
}

double shown_buildup_factor(SignedLog log_product, double tau) {
    const double b = log_product.sign * std::exp(log_product.log_magnitude + tau);
    if (std::isfinite(b) || std::isnan(log_product.log_magnitude)) return b;
    return std::copysign(std::numeric_limits<double>::max(), log_product.sign);
}

double attenuated_analytic_buildup(const BuildupModel& model, double tau) {
    const double b = analytic_buildup_factor(model, tau);
    const double transmission = std::exp(-tau);
    if (!product_needs_logarithm(transmission, b)) return transmission * b;
    const SignedLog log_product = log_attenuated_analytic_buildup(model, tau);
    return log_product.sign * std::exp(log_product.log_magnitude);
}

Result<double> attenuated_buildup(const BuildupModel& model, double energy_ev, double tau) {
    const Result<double> b = buildup_factor(model, energy_ev, tau);
    if (!b) return b.error();
    const double transmission = std::exp(-tau);
    if (!product_needs_logarithm(transmission, *b)) return transmission * *b;
    const Result<SignedLog> log_product = log_attenuated_buildup(model, energy_ev, tau);
    if (!log_product) return log_product.error();
    return attenuated_from_log(*log_product, tau);
}

std::optional<CalcError> buildup_particle_error(const BuildupModel& model, Particle particle, bool coupled) {
    if (model.kind == BuildupModel::Kind::RemovalDiffusion && particle == Particle::Photon) {
        return invalid_buildup(std::string("BuildupModel.removal_diffusion holds neutron build-up factors and cannot be ") +
                               (coupled ? "the photon build-up of the coupled dose" : "used with a photon source"));
    }
    const bool photon_only = model.kind == BuildupModel::Kind::Ans643 || model.kind == BuildupModel::Kind::Layered;
    if (!photon_only || particle == Particle::Photon) return std::nullopt;
    const char* name = model.kind == BuildupModel::Kind::Ans643 ? "ans643" : "layered";
    return invalid_buildup(std::string("BuildupModel.") + name + " holds photon build-up factors and cannot be " +
                           (coupled ? "the neutron build-up of the coupled dose" : "used with a neutron source"));
}

}  // namespace halcyte
