/*
 * Reads the filter list from XML through load_gbk_xml and joins the filter names into
 * newline-separated text.
 */
#include "speed/video_filter.h"

#include "speed/gbk_xml.h"

namespace tarvospeed {

int TVideoFilterList::LoadFromXml(const std::string& path) {
    pugi::xml_document doc;
    // A failed load or a missing root returns -1 and leaves the current list as it was.
    if (load_gbk_xml(path, doc) != XmlLoad::ok) return -1;
    pugi::xml_node root = doc.child("root");
    if (!root) return -1;
    Clear();
    for (pugi::xml_node e : root.children()) {
        if (e.type() != pugi::node_element) continue;
        std::string name = e.attribute("name").value();
        if (name.empty()) continue;
        auto f = std::make_unique<TVideoFilter>();
        f->Name = name;
        f->ExtName = e.attribute("extname").value();
        f->Icon = e.attribute("icon").value();
        f->Text = e.text().get();
        Add(name, std::move(f));
    }
    return 0;
}

std::string TVideoFilterList::FilterNames() const {
    std::string text;
    // Each key is followed by a newline, the last one included.
    for (std::size_t i = 0; i < Count(); ++i) text += Key(i) + "\n";
    return text;
}

}  // namespace tarvospeed
