#pragma once
// Sample data for drawing the phone-control screens without the hosted backend: two made-up
// paired phones in a service's registry. Nothing in the running application calls it.

#include "OstrelPhoneControl/PhoneTime.h"

namespace ostrel::core {

class PhoneControlService;

namespace PhonePreview {
    // Switches phone control on in the service's store (the link is not started) and adds two
    // paired phones with fresh keys and identifiers; each call adds two more.
    void seed(PhoneControlService& service, phonecontrol::PhoneTime now);
} // namespace PhonePreview

} // namespace ostrel::core
