// Input scope, the keyboard-as-gamepad keypad and the lease-switch hotkeys.
#include "app/commands.h"
#include "input/input_capture.h"

namespace pelsar::app {
namespace {

// Fetches the settings anew for every call instead of caching them; if the lookup fails, the
// caller passes its error on as the reply.
auto settings_of(const IpcCall& call, DispatchRuntime& runtime) {
    return managed_state<stream::InputSettings>(runtime, call.command, "input");
}

// The argument is read before the settings are looked up, so a bad scope is reported first and
// neither failure changes the stored scope.
Reply set_input_scope(const IpcCall& call, DispatchRuntime& runtime) {
    auto scope = call.args.text(call.command, "scope");
    if (!scope) return fail_with(scope);
    auto settings = settings_of(call, runtime);
    if (!settings) return fail_with(settings);
    (*settings)->set_scope(*scope);
    return null_answer();
}

// Turns the "bindings" argument into typed bindings. The first bad entry fails the whole call, so
// set_keypad never stores part of a list. An empty array is valid and gives an empty vector.
tl::expected<std::vector<stream::KeypadBinding>, std::string> bindings_argument(
    const IpcCall& call) {
    auto record = call.args.record(call.command, "bindings");
    if (!record) return tl::unexpected(record.error());
    const json::Value& list = **record;
    // Puts the command and argument name into each message, so shape errors found here read like
    // those from the argument reader.
    auto invalid = [&](std::string text) {
        return tl::unexpected(IpcArgs::invalid(call.command, "bindings", text));
    };
    if (!list.is_array()) return invalid("invalid type: expected a sequence");
    std::vector<stream::KeypadBinding> out;
    for (const json::Value& b : list) {
        if (!b.is_object()) return invalid("invalid type: expected struct KeypadBinding");
        stream::KeypadBinding binding;
        // Each pair ties a JSON key to the member it fills, and "function" is checked first: an
        // empty object reports the missing field `function`, not `key`. The pointers lead into
        // this round's binding, so it may be moved only after this loop.
        for (auto [key, target] :
             {std::pair{"function", &binding.function}, std::pair{"key", &binding.key}}) {
            // Only the two expected keys are looked up; extra keys in an entry are ignored.
            auto it = b.find(key);
            if (it == b.end()) return invalid(std::string("missing field `") + key + "`");
            if (!it->is_string())
                return invalid(std::string("invalid type for `") + key + "`, expected a string");
            *target = it->get<std::string>();
        }
        out.push_back(std::move(binding));
    }
    return out;
}

// The bindings must be present and valid even when enabled is false, because the flag and the
// built map are stored together in one call.
Reply set_keypad(const IpcCall& call, DispatchRuntime& runtime) {
    auto enabled = call.args.boolean(call.command, "enabled");
    if (!enabled) return fail_with(enabled);
    auto bindings = bindings_argument(call);
    if (!bindings) return fail_with(bindings);
    auto settings = settings_of(call, runtime);
    if (!settings) return fail_with(settings);
    (*settings)->store_keypad(*enabled, stream::build_keypad_map(*bindings));
    return null_answer();
}

// The count is read as a u8, so a value that does not fit is refused before the settings are
// touched.
Reply set_lease_switch(const IpcCall& call, DispatchRuntime& runtime) {
    auto count = call.args.u8(call.command, "count");
    if (!count) return fail_with(count);
    auto settings = settings_of(call, runtime);
    if (!settings) return fail_with(settings);
    (*settings)->set_lease_switch_count(*count);
    return null_answer();
}

constexpr CommandRow kRows[] = {
    {"stream_set_input_scope", Runs::Main, set_input_scope},
    {"stream_set_keypad", Runs::Main, set_keypad},
    {"stream_set_lease_switch", Runs::Main, set_lease_switch},
};

}  // namespace

std::span<const CommandRow> input_command_rows() {
    return kRows;
}

}  // namespace pelsar::app
