/*
 * Holds the element name of a message; null becomes empty text.
 */
#include "Xml/KivXml.h"

KivXml::KivXml(const char* name) : _xmlMessageName(name ? name : "") {}

KivXml::~KivXml() = default;
