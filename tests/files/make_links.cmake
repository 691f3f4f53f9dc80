# A file and a folder, and a symbolic link to each, for folder_test under Wine.
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}/real")
file(WRITE "${FOLDER}/real/history.jsonl" "not ours")
file(CREATE_LINK "${FOLDER}/real/history.jsonl" "${FOLDER}/file-link" SYMBOLIC)
file(CREATE_LINK "${FOLDER}/real" "${FOLDER}/folder-link" SYMBOLIC)
