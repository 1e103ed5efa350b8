#ifndef CORE_INIFILE_H
#define CORE_INIFILE_H

// Small INI readers and writers over QSettings (INI format), used for the
// settings files and the repository index.

#include <QDateTime>
#include <QString>
#include <QVariant>
#include <memory>

class QSettings;

class CParseINI {
public:
    explicit CParseINI(const QString &path);
    virtual ~CParseINI();
    CParseINI(const CParseINI &) = delete;
    CParseINI &operator=(const CParseINI &) = delete;

    // Creates an empty file (truncates an existing one). False when it
    // cannot be opened for writing.
    static bool CreateNewIniFile(const QString &path);

    const QString &path() const { return m_path; }

protected:
    // Enters `section`, sets `key` and leaves the section again.
    void setValue_(const QString &section, const QString &key, const QVariant &value);

    std::unique_ptr<QSettings> m_pSettings;
    QString m_path;
};

// Reads a settings file. Every getter gives its default when section or key
// is empty or the file could not be parsed; a missing key gives the default.
// Texts are read as UTF-8 (files written with escapes read the same).
class CReadINI : public CParseINI {
public:
    explicit CReadINI(const QString &path);

    // Stores the text in `out` and returns its length; -1, `out` untouched,
    // when section or key is empty or the file could not be parsed. A value
    // with unquoted commas comes back whole, as it stands in the file.
    int GetPrivateProfileString_(const QString &section, const QString &key, const QString &def,
                                 QString &out);
    // Text that is no integer reads as 0.
    int GetPrivateProfileInt_(const QString &section, const QString &key, int def);
    double GetPrivateProfileDouble(const QString &section, const QString &key, double def);
    // Parsed with kDateTimeFormat.
    QDateTime GetPrivateProfileDateTime(const QString &section, const QString &key, const QDateTime &def);

    // Whether the file holds this key (for callers that must tell a missing
    // key from one set to its default).
    bool contains(const QString &section, const QString &key);
    // The section names of the file / the keys of one section.
    QStringList sections();
    QStringList keys(const QString &section);

    static constexpr const char *kDateTimeFormat = "dd.MM.yyyy hh:mm:ss";

private:
    bool usable(const QString &section, const QString &key) const;
    QVariant value(const QString &section, const QString &key, const QVariant &def);
};

// Rewrites a settings file from scratch: the constructor removes every key.
// The file is written when the object is destroyed or at sync().
class CWriteINI : public CParseINI {
public:
    explicit CWriteINI(const QString &path);

    void WritePrivateProfileString_(const QString &section, const QString &key, const QString &value);
    void WritePrivateProfileInt_(const QString &section, const QString &key, int value);
    void WritePrivateProfileDouble(const QString &section, const QString &key, double value);
    void WritePrivateProfileDateTime(const QString &section, const QString &key, const QDateTime &value);

    // Writes the file now. False when it could not be written.
    bool sync();
};

// The highest N among names "<prefix>N" (sections "Server_3", keys
// "Path_2"); 0 when there is none.
int IniHighestIndex(const QStringList &names, const QString &prefix);

#endif
