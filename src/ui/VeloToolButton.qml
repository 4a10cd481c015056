import QtQuick
import QtQuick.Controls

// A tool button showing one of the interface's icons, drawn in the button text's colour of the
// theme, as an enabled button's text is (the style would draw the icon's own pale grey).
ToolButton {
    property string toolTipText: ""
    icon.width: 20
    icon.height: 20
    icon.color: palette.buttonText
    display: AbstractButton.IconOnly
    VeloToolTip { text: parent.toolTipText }
}
