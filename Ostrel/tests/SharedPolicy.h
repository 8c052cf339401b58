#pragma once
// An organisation's policy that shares every item with the person and grants only the rights
// it is given, for the refusals of shared items.

#include "OstrelAppCore/Team/TeamRights.h"

#include <set>
#include <string>

namespace ostrel::app::test {

class SharedPolicy : public core::TeamRights {
public:
    explicit SharedPolicy(std::set<std::string> rights) : m_rights(std::move(rights)) {}
    data::Guid orgId() const override { return m_org; }
    bool isMember() const override { return true; }
    bool isReadOnly() const override { return false; }
    bool canUseShared(std::string_view, const data::Guid&, std::string_view right) const override
    {
        return m_rights.count(std::string(right)) > 0;
    }
    bool grants(std::string_view, const data::Guid&) const override { return true; }

private:
    data::Guid m_org = data::Guid::random();
    std::set<std::string> m_rights;
};

} // namespace ostrel::app::test
