# Copies the subscription host out of the guide, so that it is built and run
# like the examples:  cmake -DGUIDE=docs/guide.md -DOUT=file.cpp -P this
file(READ ${GUIDE} text)
string(FIND "${text}" "// subscribe.cpp" begin)
if(begin EQUAL -1)
  message(FATAL_ERROR "${GUIDE} holds no subscription host")
endif()
string(SUBSTRING "${text}" ${begin} -1 text)
string(FIND "${text}" "```" end)
string(SUBSTRING "${text}" 0 ${end} text)
file(WRITE ${OUT} "${text}")
