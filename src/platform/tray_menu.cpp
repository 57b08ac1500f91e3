// The tray icon's menu as a com.canonical.dbusmenu object: a flat list of
// "Открыть лаунчер", a separator and "Выйти (отключить LAN)".

#include "platform/tray_state.h"

#include <array>
#include <cstring>

namespace mc::platform::tray {

namespace {

// One row of the menu. A null type or label is left out of the answers instead of being sent as an
// empty string, and GetProperty refuses it as unknown.
struct Item {
    int id;
    const char* type;   // nullptr: a standard item
    const char* label;  // nullptr for the separator
};

// appendNode walks this array, so its order is the order of the layout: ids 1, 3, 2. The root, id
// 0, is not listed, which is why the handlers test for 0 apart from findItem.
constexpr std::array<Item, 3> kItems = {{
    {kOpenId, nullptr, "Открыть лаунчер"},
    {kSeparatorId, "separator", nullptr},
    {kExitId, nullptr, "Выйти (отключить LAN)"},
}};

// The pointer goes into the constexpr table and stays valid. Id 0 gives nullptr like an unknown
// id.
const Item* findItem(int id) {
    for (const auto& it : kItems)
        if (it.id == id) return &it;
    return nullptr;
}

// An empty list of names asks for all properties, so it matches whatever name is tested.
bool wanted(const std::vector<std::string>& names, const char* name) {
    if (names.empty()) return true;
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

// a{sv} of one item (the root has only "children-display").
int appendProps(sd_bus_message* m, int id, const std::vector<std::string>& names) {
    // Both callers check the id first; an id in neither place would come out as an empty
    // dictionary. On an error the container stays open, and the caller drops the half-built reply
    // instead of sending it.
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r < 0) return r;
    if (id == 0) {
        if (wanted(names, "children-display")) r = sd_bus_message_append(m, "{sv}", "children-display", "s", "submenu");
    } else if (const Item* it = findItem(id)) {
        if (it->type && wanted(names, "type")) r = sd_bus_message_append(m, "{sv}", "type", "s", it->type);
        // Testing r first keeps a failed append of the type from being overwritten by the result
        // of this one.
        if (r >= 0 && it->label && wanted(names, "label"))
            r = sd_bus_message_append(m, "{sv}", "label", "s", it->label);
    }
    if (r < 0) return r;
    return sd_bus_message_close_container(m);
}

// One layout node (ia{sv}av); depth -1 means every level.
int appendNode(sd_bus_message* m, int id, int depth, const std::vector<std::string>& names) {
    // Writes the id, its properties and the array of children, in the order the signature demands.
    // Only the root has children, so an item gets an empty array and the recursion ends after one
    // level.
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", id);
    if (r >= 0) r = appendProps(m, id, names);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    if (r >= 0 && id == 0 && depth != 0) {
        for (const auto& it : kItems) {
            r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
            // A GetLayout of the root with depth 1 writes the items with depth 0; with depth 0 the
            // loop is not entered at all. A negative depth stays -1 and so never counts as used
            // up.
            if (r >= 0) r = appendNode(m, it.id, depth < 0 ? -1 : depth - 1, names);
            if (r >= 0) r = sd_bus_message_close_container(m);
            if (r < 0) break;
        }
    }
    // Innermost first: the array of children, then the node's struct.
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// The message must stand at an "as" argument. The read gives 0 at the end of the array, which ends
// the loop without an error, and the names are copied because s points into the message.
int readNames(sd_bus_message* m, std::vector<std::string>& names) {
    int r = sd_bus_message_enter_container(m, 'a', "s");
    if (r < 0) return r;
    const char* s = nullptr;
    while ((r = sd_bus_message_read(m, "s", &s)) > 0) names.emplace_back(s);
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// A "clicked" event on an item queues its action; false for an unknown id.
bool onEvent(State& st, int id, const char* event) {
    // The root passes as a known id but has no action.
    if (id != 0 && !findItem(id)) return false;
    // Other events, such as hovering, are accepted and ignored, so they get a normal reply and not
    // an error.
    if (std::strcmp(event, "clicked") != 0) return true;
    // Queued and not called, since this runs under State's mutex. The queue gets a copy, so
    // installing other actions later does not change a click already taken.
    if (id == kOpenId && st.open) st.due.push_back(st.open);
    if (id == kExitId && st.exit) st.due.push_back(st.exit);
    return true;
}

// Arguments must be read in signature order: parent and depth, then the names. A negative return
// makes sd-bus answer the call with an error, so the early exits need no reply of their own.
int getLayout(sd_bus_message* m, void*, sd_bus_error* err) {
    int parent = 0, depth = -1;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    std::vector<std::string> names;
    if (r >= 0) r = readNames(m, names);
    if (r < 0) return r;
    if (parent != 0 && !findItem(parent))
        return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    // The layout's revision. It can stay fixed because kItems is constant; a menu that changes
    // would need a growing number here and a LayoutUpdated signal.
    if (r >= 0) r = sd_bus_message_append(reply, "u", 1u);
    if (r >= 0) r = appendNode(reply, parent, depth, names);
    // With a null bus, sd-bus sends over the connection the message belongs to.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    // Reached on failure too: unref accepts null, and a reply that was sent is kept by sd-bus with
    // its own reference.
    sd_bus_message_unref(reply);
    return r;
}

int getGroupProperties(sd_bus_message* m, void*, sd_bus_error*) {
    std::vector<int> ids;
    int r = sd_bus_message_enter_container(m, 'a', "i");
    int id = 0;
    while (r >= 0 && (r = sd_bus_message_read(m, "i", &id)) > 0) ids.push_back(id);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    std::vector<std::string> names;
    if (r >= 0) r = readNames(m, names);
    if (r < 0) return r;
    // No ids means the whole table, without the root. The root's properties are given only when id
    // 0 is asked for by number.
    if (ids.empty())
        for (const auto& it : kItems) ids.push_back(it.id);

    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (int i : ids) {
        // Leaves r negative, so the closing and sending below are skipped.
        if (r < 0) break;
        // Unknown ids are dropped silently: a request for 1 and 9 is answered with the entry of 1
        // alone.
        if (i != 0 && !findItem(i)) continue;
        r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        if (r >= 0) r = sd_bus_message_append(reply, "i", i);
        if (r >= 0) r = appendProps(reply, i, names);
        if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int getProperty(sd_bus_message* m, void*, sd_bus_error* err) {
    int id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    // For id 0 this is null and both item branches fall through to the root's property. The
    // separator, id 3, answers "type" but ends in the error for "label".
    const Item* it = findItem(id);
    if (it && it->label && std::strcmp(name, "label") == 0) return sd_bus_reply_method_return(m, "v", "s", it->label);
    if (it && it->type && std::strcmp(name, "type") == 0) return sd_bus_reply_method_return(m, "v", "s", it->type);
    if (id == 0 && std::strcmp(name, "children-display") == 0)
        return sd_bus_reply_method_return(m, "v", "s", "submenu");
    return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such property");
}

int event(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    int id = 0;
    const char* name = nullptr;
    unsigned ts = 0;
    int r = sd_bus_message_read(m, "is", &id, &name);
    // The event's data is not used, but arguments are read in sequence, so it must be skipped to
    // reach the timestamp.
    if (r >= 0) r = sd_bus_message_skip(m, "v");
    if (r >= 0) r = sd_bus_message_read(m, "u", &ts);
    if (r < 0) return r;
    if (!onEvent(*static_cast<State*>(userdata), id, name))
        return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    return sd_bus_reply_method_return(m, "");
}

// Like event for a batch, except that an unknown id does not fail the call. Clicks on 1 and 9
// queue the open action and return an array holding 9.
int eventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& st = *static_cast<State*>(userdata);
    std::vector<int> unknown;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    // Entering gives 0 after the last struct, which ends the loop with r not negative; an error in
    // the body ends it with r below 0.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
        int id = 0;
        const char* name = nullptr;
        unsigned ts = 0;
        r = sd_bus_message_read(m, "is", &id, &name);
        if (r >= 0) r = sd_bus_message_skip(m, "v");
        if (r >= 0) r = sd_bus_message_read(m, "u", &ts);
        if (r >= 0 && !onEvent(st, id, name)) unknown.push_back(id);
        // Each struct must be left before the next can be entered.
        if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    // The size is in bytes, not elements; with no unknown ids it is 0 and an empty array goes out.
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int));
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// The menu never changes before it is shown.
int aboutToShow(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }

int aboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    // The zeros are the element counts of the two arrays, so both are empty.
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

// The property getters append only the bare value; sd-bus has already opened the variant around
// it. The argument's type must match the format, hence the unsigned literal for "u".
int propVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 3u);
}
int propTextDirection(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "ltr");
}
int propStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "normal");
}
int propIconThemePath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    // The 0 is the element count: an empty array of paths.
    return sd_bus_message_append(reply, "as", 0);
}

} // namespace

// sd-bus keeps a pointer to this table, so it must outlive the registered object. The signature
// strings must agree with what each handler reads and appends. Event and EventGroup cast userdata
// to State, so the object has to be registered with one. The signals are only declared here; the
// handlers above emit none of them.
const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", propVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", propTextDirection, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", propStatus, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", propIconThemePath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", getGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", eventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", aboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

} // namespace mc::platform::tray
