#ifndef RVXSERVER_IRVXSERVER_H
#define RVXSERVER_IRVXSERVER_H

// Interface base of every server built on the framework.
class IRVXServer {
public:
    virtual ~IRVXServer() = default;
};

#endif
