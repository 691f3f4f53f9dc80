/* The two dialogs as their templates state them: identifiers, captions,
   texts, and each control's position and size in dialog units (x, y, cx, cy).
   Plain C preprocessor definitions, stated once: the Windows resource script
   and the Qt window both read them. */
#ifndef VARNHOLT_RESOURCES_DIALOG_TEMPLATES_H
#define VARNHOLT_RESOURCES_DIALOG_TEMPLATES_H

/* Resources. */
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_MAIN 102
#define IDR_MAINFRAME 128 /* the application's icon */
#define IDM_ABOUTBOX 0x0010 /* the system menu's About item */

/* Dialog 102, the main window. */
#define MAIN_DIALOG_CAPTION "OmniFirmwareWriter-V1.0"
#define MAIN_DIALOG_CX 302
#define MAIN_DIALOG_CY 177
#define MAIN_DIALOG_FONT_POINTS 9

#define IDC_PROGRESS 1001
#define IDC_CONNECT_USB 1003
#define IDC_FILE_LENGTH 1005
#define IDC_SEND_LENGTH 1006
#define IDC_LOG 1007
#define IDC_MODEL 1010
#define IDC_LOAD_FILE 1011
#define IDC_UPDATE 1012
#define IDC_FILE_GROUP 1013
#define IDC_BUTTON_GROUP 1014
#define IDC_FILE_LENGTH_LABEL 1015
#define IDC_SEND_LENGTH_LABEL 1016
#define IDC_MODEL_LABEL 1017
#define IDC_LOG_GROUP 1018
#define IDC_EXIT 2 /* the cancel command */

/* In template order, which is also the tab order. */
#define IDC_PROGRESS_RECT 7, 123, 286, 11
#define IDC_CONNECT_USB_TEXT "Connect USB"
#define IDC_CONNECT_USB_RECT 154, 144, 64, 19
#define IDC_FILE_LENGTH_RECT 15, 31, 72, 12
#define IDC_SEND_LENGTH_RECT 15, 66, 72, 12
#define IDC_MODEL_RECT 15, 101, 72, 12
#define IDC_EXIT_TEXT "Exit"
#define IDC_EXIT_RECT 224, 145, 64, 19
#define IDC_LOAD_FILE_TEXT "Load File"
#define IDC_LOAD_FILE_RECT 14, 144, 64, 19
#define IDC_UPDATE_TEXT "UpLoad"
#define IDC_UPDATE_RECT 84, 144, 64, 19
#define IDC_FILE_GROUP_TEXT "File Properties"
#define IDC_FILE_GROUP_RECT 7, 7, 84, 112
#define IDC_BUTTON_GROUP_RECT 7, 135, 287, 35
#define IDC_FILE_LENGTH_LABEL_TEXT "File Length"
#define IDC_FILE_LENGTH_LABEL_RECT 16, 20, 58, 8
#define IDC_SEND_LENGTH_LABEL_TEXT "Send Length"
#define IDC_SEND_LENGTH_LABEL_RECT 16, 55, 58, 8
#define IDC_MODEL_LABEL_TEXT "Machine Type"
#define IDC_MODEL_LABEL_RECT 16, 90, 58, 8
#define IDC_LOG_RECT 100, 17, 187, 98
#define IDC_LOG_GROUP_TEXT "LOG MESSAGE"
#define IDC_LOG_GROUP_RECT 95, 7, 199, 112

/* What the window sets at start. */
#define MAIN_WINDOW_TITLE "Varnholt Updater - V1.0"
#define LABEL_DEVICE_MODEL "Device Model"
#define BUTTON_UPDATE "Update"
#define ABOUT_MENU_ITEM "About 4630ROMLOAD(&A)..." /* string IDS_ABOUTBOX */

/* Dialog 100, the About box. */
#define ABOUT_CAPTION "About OmniFirmwareWriter-V1.0"
#define ABOUT_DIALOG_CX 235
#define ABOUT_DIALOG_CY 60
#define ABOUT_DIALOG_FONT_POINTS 9

#define IDC_ABOUT_ICON 1013
#define IDC_ABOUT_NAME 1015
#define IDC_ABOUT_NOTICE 1014
#define IDC_ABOUT_OK 1 /* the OK command */

#define IDC_ABOUT_ICON_RECT 11, 17, 20, 20
#define IDC_ABOUT_NAME_TEXT "OmniFirmwareWriter 1.0 ver"
#define IDC_ABOUT_NAME_RECT 40, 10, 137, 8
/* The second line is the application's own choice. */
#define IDC_ABOUT_NOTICE_TEXT "Varnholt firmware updater"
#define IDC_ABOUT_NOTICE_RECT 40, 25, 119, 8
#define IDC_ABOUT_OK_TEXT "Enter"
#define IDC_ABOUT_OK_RECT 178, 7, 50, 14

#endif
