// router-config's value checks: the input is "KEY VALUE" (up to the first
// blank). An accepted value is plain text of the key's form, and an
// accepted IPv4 address reads back in the same digits.
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "routerconf/key_table.h"
#include "routerconf/values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t blank = input.find(' ');
    std::string_view key = input.substr(0, blank);
    std::string_view value = blank == std::string_view::npos ? std::string_view() : input.substr(blank + 1);
    std::string rule;
    bool good = routerconf::check_value(key, value, rule);
    routerconf::KeySpec const* spec = routerconf::find_key(key);
    if (!good) {
        FUZZ_CHECK(!rule.empty());
    } else {
        FUZZ_CHECK(spec != nullptr);
        FUZZ_CHECK(routerconf::storable_key(key));
        if (spec->form != routerconf::Form::binary) {
            FUZZ_CHECK(!value.empty());
            // Lines of plain text, none of them empty; one line unless a list.
            std::size_t at = 0;
            while (at <= value.size()) {
                std::size_t end = value.find('\n', at);
                if (end == std::string_view::npos) end = value.size();
                FUZZ_CHECK(end > at);
                FUZZ_CHECK(routerconf::plain_text(value.substr(at, end - at), rule));
                FUZZ_CHECK(spec->form == routerconf::Form::list || end == value.size());
                at = end + 1;
            }
        }
    }
    if (spec && spec->form != routerconf::Form::binary && routerconf::key_name(key).size() > 0) {
        FUZZ_CHECK(routerconf::name_valid(routerconf::key_name(key)));
    }
    std::uint32_t address = 0;
    if (routerconf::parse_ipv4(value, address)) FUZZ_CHECK(routerconf::ipv4_text(address) == value);
    routerconf::Subnet subnet;
    if (routerconf::parse_subnet(value, subnet, rule)) {
        FUZZ_CHECK(subnet.prefix >= 1 && subnet.prefix <= 32);
        FUZZ_CHECK(subnet.holds_host(subnet.address));
    }
    return 0;
}
