// Links the binary tables of data/ into the module with .incbin, so they are
// read in place from the mapped library: no parsing and no copy at import.
#include "data/embedded_data.hpp"

#ifndef HALCYTE_DATA_DIR
#error "HALCYTE_DATA_DIR must name the directory of the generated tables"
#endif

#define HALCYTE_STR2(x) #x
#define HALCYTE_STR(x) HALCYTE_STR2(x)

#define HALCYTE_EMBED(symbol, file)                                        \
    asm(".section .rodata\n"                                               \
        ".balign 16\n"                                                     \
        ".hidden " #symbol "_begin\n"                                      \
        ".hidden " #symbol "_end\n"                                        \
        ".globl " #symbol "_begin\n"                                       \
        ".globl " #symbol "_end\n" #symbol "_begin:\n"                     \
        ".incbin \"" HALCYTE_STR(HALCYTE_DATA_DIR) "/" file "\"\n" #symbol \
        "_end:\n"                                                          \
        ".byte 0\n"                                                        \
        ".previous\n");                                                    \
    extern "C" const unsigned char symbol##_begin[];                       \
    extern "C" const unsigned char symbol##_end[];

HALCYTE_EMBED(halcyte_photon_dose, "photon_dose.bin")
HALCYTE_EMBED(halcyte_neutron_dose, "neutron_dose.bin")
HALCYTE_EMBED(halcyte_photon_xs, "photon_xs.bin")
HALCYTE_EMBED(halcyte_neutron_removal, "neutron_removal.bin")
HALCYTE_EMBED(halcyte_gamma_production, "gamma_production.bin")
HALCYTE_EMBED(halcyte_gp_buildup, "gp_buildup.bin")
HALCYTE_EMBED(halcyte_moderation, "moderation.bin")
HALCYTE_EMBED(halcyte_radionuclides, "radionuclides.bin")
HALCYTE_EMBED(halcyte_groups, "groups.bin")

namespace halcyte::blobs {

Blob photon_dose() { return {halcyte_photon_dose_begin, halcyte_photon_dose_end}; }
Blob neutron_dose() { return {halcyte_neutron_dose_begin, halcyte_neutron_dose_end}; }
Blob photon_xs() { return {halcyte_photon_xs_begin, halcyte_photon_xs_end}; }
Blob neutron_removal() { return {halcyte_neutron_removal_begin, halcyte_neutron_removal_end}; }
Blob gamma_production() { return {halcyte_gamma_production_begin, halcyte_gamma_production_end}; }
Blob gp_buildup() { return {halcyte_gp_buildup_begin, halcyte_gp_buildup_end}; }
Blob moderation() { return {halcyte_moderation_begin, halcyte_moderation_end}; }
Blob radionuclides() { return {halcyte_radionuclides_begin, halcyte_radionuclides_end}; }
Blob groups() { return {halcyte_groups_begin, halcyte_groups_end}; }

}  // namespace halcyte::blobs
