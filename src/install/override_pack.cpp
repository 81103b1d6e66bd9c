/*
 * Builds the text of the override pack's two control files from the pack name alone. The files
 * refer to each other by strings made from that name, so both must be built with the same one and
 * changed together: setup2.xml names content.xml as its data file, the "dlc_" device and the
 * "_AUTOGEN" change set, and content.xml uses that device and defines that change set.
 */
#include "install/override_pack.h"

namespace installer {

// The archive is listed as disabled and then enabled by the change set, so its path must read the
// same in both places. For the name "mypack" it is "dlc_mypack:/%PLATFORM%/vehicles.rpf";
// "%PLATFORM%" goes into the file as it stands.
std::string contentXml(std::string_view name) {
    const std::string n(name);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<CDataFileMgr__ContentsOfDataFileXml>\n"
           "  <disabledFiles />\n"
           "  <includedXmlFiles />\n"
           "  <includedDataFiles />\n"
           "  <dataFiles>\n"
           "    <Item>\n"
           "      <filename>dlc_" + n + ":/%PLATFORM%/vehicles.rpf</filename>\n"
           "      <fileType>RPF_FILE</fileType>\n"
           "      <overlay value=\"true\" />\n"
           "      <disabled value=\"true\" />\n"
           "      <persistent value=\"true\" />\n"
           "    </Item>\n"
           "  </dataFiles>\n"
           "  <contentChangeSets>\n"
           "    <Item>\n"
           "      <changeSetName>" + n + "_AUTOGEN</changeSetName>\n"
           "      <filesToDisable />\n"
           "      <filesToEnable>\n"
           "        <Item>dlc_" + n + ":/%PLATFORM%/vehicles.rpf</Item>\n"
           "      </filesToEnable>\n"
           "      <txdToLoad />\n"
           "      <txdToUnload />\n"
           "      <residentResources />\n"
           "      <unregisterResources />\n"
           "    </Item>\n"
           "  </contentChangeSets>\n"
           "  <patchFiles />\n"
           "</CDataFileMgr__ContentsOfDataFileXml>\n";
}

// The startup group lists the change set by name, "mypack_AUTOGEN" for "mypack". The name is
// inserted unchanged, so it must need no XML escaping.
std::string setup2Xml(std::string_view name) {
    const std::string n(name);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<SSetupData>\n"
           "  <deviceName>dlc_" + n + "</deviceName>\n"
           "  <datFile>content.xml</datFile>\n"
           "  <timeStamp>01/01/2026 00:00:00</timeStamp>\n"
           "  <nameHash>" + n + "</nameHash>\n"
           "  <contentChangeSets />\n"
           "  <contentChangeSetGroups>\n"
           "    <Item>\n"
           "      <NameHash>GROUP_STARTUP</NameHash>\n"
           "      <ContentChangeSets>\n"
           "        <Item>" + n + "_AUTOGEN</Item>\n"
           "      </ContentChangeSets>\n"
           "    </Item>\n"
           "  </contentChangeSetGroups>\n"
           "  <startupScript />\n"
           "  <scriptCallstackSize value=\"0\" />\n"
           "  <type>EXTRACONTENT_COMPAT_PACK</type>\n"
           "  <order value=\"1000\" />\n"
           "  <minorOrder value=\"0\" />\n"
           "  <isLevelPack value=\"false\" />\n"
           "  <dependencyPackHash />\n"
           "  <requiredVersion />\n"
           "  <subPackCount value=\"0\" />\n"
           "</SSetupData>\n";
}

}  // namespace installer
