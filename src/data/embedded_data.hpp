// The generated table files, linked into the module by embedded_data.cpp.
#pragma once

namespace halcyte::blobs {

struct Blob {
    const unsigned char* begin;
    const unsigned char* end;
};

Blob photon_dose();
Blob neutron_dose();
Blob photon_xs();
Blob neutron_removal();
Blob gamma_production();
Blob gp_buildup();
Blob moderation();
Blob radionuclides();
Blob groups();

}  // namespace halcyte::blobs
